#pragma once
// The restriction evaluator: decides whether a row (a property array)
// satisfies an SRestriction with MAPI's semantics. One component for table
// views here and for the store's table engine.
#include <functional>

#include "mapi/boundary/MapiTypes.h"

namespace tsrx::host {

// Nesting deeper than this is refused as MAPI_E_TOO_COMPLEX.
constexpr unsigned kMaxRestrictionDepth = 64;

// Checks a restriction tree before use: known kinds, non-null children and
// values, bounded depth. MAPI_E_INVALID_PARAMETER, MAPI_E_TOO_COMPLEX.
HRESULT ValidateRestriction(const SRestriction* res);

// Answers a RES_SUBRESTRICTION: whether any sub-object of the kind
// (PR_MESSAGE_RECIPIENTS, PR_MESSAGE_ATTACHMENTS) satisfies it.
using SubObjectTest = std::function<bool(ULONG subObject, const SRestriction& res)>;

// A missing property makes every comparison on it false; a multi-valued
// property satisfies a comparison with a single value when any of its
// values does. The tree must have passed ValidateRestriction.
bool EvaluateRestriction(const SRestriction& res, const SPropValue* props, ULONG cValues,
                         const SubObjectTest& sub = nullptr);

// A deep copy of the tree in one allocation chain.
HRESULT CopyRestriction(const SRestriction* res, LPSRestriction* out);
// As above, linked to an existing chain.
HRESULT CopyRestrictionMore(const SRestriction* res, void* parent, LPSRestriction* out);

}  // namespace tsrx::host
