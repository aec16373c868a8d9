// The tool's console dialogue. main() only calls RunUpdater, so tests and the
// demo drive the very same code.
#pragma once

int RunUpdater(int argc, char** argv);
