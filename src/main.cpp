#include <cstdio>

int main() {
  std::puts("pondrik 0.2.2");
  return 0;
}
