#include <cstdio>
#include <cstdlib>

#include "app/server.h"

int main(int argc, char** argv) {
  int status = ondrel::app::main_entry(argc, argv);
  // Abandoned slow calls may still run on worker threads: end without running destructors.
  std::fflush(nullptr);
  std::_Exit(status);
}
