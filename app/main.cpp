#include "app/run.h"
#include "console/console.h"
#include "os/process.h"

namespace {

// Constructed before main (title set, colours noted) and destroyed at every orderly exit, which
// puts the terminal's colours and title back.
kelvaro::Console TheConsole("Kelvaro v1.0.1.4 - password file protection");

}  // namespace

int main(int argc, char** argv) {
  kelvaro::os::HardenProcess();
  return kelvaro::Run(TheConsole, argc, argv);
}
