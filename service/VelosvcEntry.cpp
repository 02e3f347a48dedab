/*
 * Defines an entry function that ignores its arguments and returns 0.
 */
#include "service/VelosvcEntry.h"

int VelosvcEntry(int, char**) { return 0; }
