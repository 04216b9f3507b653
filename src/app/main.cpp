// quorvina: the native host of the Quorvina editor.
#include <signal.h>

#include "app/startup.hpp"

int main(int argc, char** argv) {
  // A write past the file-size limit fails with EFBIG and a write to a closed connection with EPIPE, both
  // answered to the page; neither signal may end the host. Children get the default actions back.
  ::signal(SIGXFSZ, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  return quorvina::app::program_main(argc, argv);
}
