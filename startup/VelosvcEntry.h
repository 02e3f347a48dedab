#pragma once
// Process entry of the transfer service: reads the command line and installs,
// removes, starts or stops the service, runs it in the console, or hands the
// service main to the service control layer. Returns the process exit code.
int VelosvcEntry(int argc, char** argv);
