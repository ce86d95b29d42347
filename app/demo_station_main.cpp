// kestrum-demo-station DIR: makes DIR a demo station folder (its settings and files) for
// `./dev demo`; the station then starts on it with --simulate.
#include <cstdio>
#include <string>

#include "app/demo_station.h"
#include "platform/app_env.h"

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] != '/') {
    std::fprintf(stderr, "usage: kestrum-demo-station ABSOLUTE-STATION-FOLDER\n");
    return 2;
  }
  kestrum::SetAppFolder(argv[1]);
  std::string error;
  if (!kestrum::PrepareDemoStation(&error)) {
    std::fprintf(stderr, "kestrum-demo-station: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
