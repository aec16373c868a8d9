#include "frontend.h"

int main(int argc, char** argv) {
    return RunUpdater(argc, argv);
}
