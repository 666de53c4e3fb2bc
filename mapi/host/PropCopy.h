#pragma once
// The generic copy of properties from one object to another, behind
// IMAPIProp::CopyTo and CopyProps and the support object's DoCopyTo and
// DoCopyProps. Named properties are carried by name, so the two objects
// may belong to stores with different maps.
#include <vector>

#include "mapi/boundary/MapiInterfaces.h"

namespace tsrx::host {

struct CopyOptions {
    // Copy only these tags (CopyProps); null copies everything (CopyTo).
    const SPropTagArray* include = nullptr;
    // Never copy these (CopyTo).
    const SPropTagArray* exclude = nullptr;
    // Interfaces the caller excluded: IID_IMessage leaves out recipients
    // and attachments.
    bool excludeMessageParts = false;
    ULONG flags = 0;  // MAPI_NOREPLACE, MAPI_MOVE
};

HRESULT CopyProperties(IMAPIProp* source, IMAPIProp* dest, const CopyOptions& options,
                       LPSPropProblemArray* problems);

// CopyTo's copy: everything but the excluded tags and interfaces.
HRESULT CopyAllProperties(IMAPIProp* source, ULONG ciidExclude, LPCIID rgiidExclude,
                          const SPropTagArray* exclude, IMAPIProp* dest, ULONG flags,
                          LPSPropProblemArray* problems);
// CopyProps's copy: only the listed tags.
HRESULT CopyListedProperties(IMAPIProp* source, const SPropTagArray* include, IMAPIProp* dest,
                             ULONG flags, LPSPropProblemArray* problems);

}  // namespace tsrx::host
