#pragma once
// The module's class table and the two exports COM asks for: class objects
// by class id, and whether the module may be unloaded.
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx {

// Makes a new object of a class and answers the interface asked for.
using ClassCreator = HRESULT (*)(REFIID riid, void** object);

struct ModuleClass {
    CLSID clsid;
    const char* name;
    ClassCreator create;
};

// Every class the module serves.
std::vector<ModuleClass> ModuleClasses();
// Adds a class to the table (a class of a later layer, or a test's); false
// when its id is taken.
bool RegisterModuleClass(const ModuleClass& moduleClass);
// Removes a class added by RegisterModuleClass, with its class object.
void UnregisterModuleClass(const CLSID& clsid);

}  // namespace tsrx

// The class object of a class in the table: made on first use, then the
// same one; CLASS_E_CLASSNOTAVAILABLE for a class the module does not serve.
extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
// S_OK when no object of the module is alive and no client locks it,
// otherwise S_FALSE.
extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
