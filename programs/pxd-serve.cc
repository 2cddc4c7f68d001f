// pxd-serve: pxd with the preview server linked in, to which pxd hands `pxd serve` (front/).
#include "front/front.h"

int main(int argc, char** argv) { return pxd::pxd_serve_main(argc, argv); }
