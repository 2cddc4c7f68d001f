// pxd: the kit's front-end; every command lives in the library (front/).
#include "front/front.h"

int main(int argc, char** argv) { return pxd::pxd_main(argc, argv); }
