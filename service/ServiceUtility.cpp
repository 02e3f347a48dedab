/*
 * Defines the helper's virtual destructor out of line, so its vtable is emitted once, here.
 */
#include "service/ServiceUtility.h"

CServiceUtility::~CServiceUtility() = default;
