// quorvina: the native host of the Quorvina editor.
#include "app/startup.hpp"

int main(int argc, char** argv) {
  return quorvina::app::program_main(argc, argv);
}
