#include "app/run.h"
#include "console/console.h"
#include "os/memory.h"
#include "os/process.h"

namespace {

// Constructed before main (title set, colours noted) and destroyed at every orderly exit, which
// puts the terminal's colours and title back.
kelvaro::console::Console TheConsole("Kelvaro v1.0.1.4 - password file protection");

// Past the deepest the main thread goes during a run (4 KiB more than at the prompt, measured
// with /proc's VmStk on both flows), with room to spare for other compilers and libraries.
constexpr size_t StackBytes = size_t{256} << 10;

}  // namespace

int main(int argc, char** argv) {
  kelvaro::os::HardenProcess();
  kelvaro::os::GrowStack(StackBytes);
  return kelvaro::app::Run(TheConsole, argc, argv);
}
