#include "lib/startup.h"

int main(int argc, char** argv) { return qiro::app::qiro_main(argc, argv); }
