#include "driver/driver.hpp"

int main(int argc, char** argv) { return kiv::driver::runNode(argc, argv); }
