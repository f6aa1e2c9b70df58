// trebo-utility: configuration utility for the 26-port switch.
#include "app/utility_app.h"

int main(int argc, char** argv) {
  app::CUtilityApp application;
  return application.Run(argc, argv);
}
