// Program entry of kelto-agent.
#include "core/entry.hpp"

int main(int argc, char** argv) { return kelto::runEntry(argc, argv); }
