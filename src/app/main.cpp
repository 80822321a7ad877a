#include "util/logging.h"

int main() {
  ondrel::util::init_logging();
  return 0;
}
