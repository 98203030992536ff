#include <cstdio>

int main() {
  std::puts("[init] Initialization successful");
  return 0;
}
