// Process entry. The start-up sequence lives in app/.
#include <cstdio>

int main() {
  std::fputs("zaru: the application core is not built yet\n", stderr);
  return 1;
}
