#pragma once
// The two long-lived protocol sessions of the process: the foreground
// session for the mail client's threads and the spooler session for the
// spooler and the transport's submit thread. A session lives while a store
// holds it.
#include <memory>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx {

class CImapXP;

// The session a store of this logon kind uses on the calling thread. A new
// session keeps its online state in stateSection, which it holds.
std::shared_ptr<CImapXP> AcquireStoreSession(bool spooler, IProfSect* stateSection);
// Whether calls on this thread go to the spooler session: inside the
// spooler process, or on the thread the transport last submitted from.
bool UsesSpoolerSession(bool spoolerLogon);
// Recorded by the transport around SubmitMessage and FlushQueues.
void SetSubmitThread();

}  // namespace tsrx
