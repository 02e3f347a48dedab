#include "service/main/VelosvcEntry.h"

int main(int argc, char** argv) { return VelosvcEntry(argc, argv); }
