// Stands in for powershell.exe in tests: a check result on standard output, with the arguments
// it was given, and a line on standard error that must never count as a result.

#include <cstdio>

int main(int argc, char** argv) {
  std::printf("IcmpFirewall=ok|on standard output\nargs:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  std::fflush(stdout);
  std::fprintf(stderr, "FastStartup=ok|on standard error\n");
  return 0;
}
