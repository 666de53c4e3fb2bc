#pragma once
// Process signals that programs care about: a broken pipe is an error
// result, never a crash; SIGTERM and SIGINT ask for a clean stop.
namespace tsrx::platform {

void IgnoreBrokenPipes();
void CatchTerminationSignals();
bool TerminationRequested();

}  // namespace tsrx::platform
