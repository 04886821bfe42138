// Writable globals of both kinds (initialised and zeroed), kept alive by an
// exported function: the links of the module image and of the board code
// must refuse an object like this one.
int WritableCounter = 1;
int ZeroedCounter;

extern "C" int TouchWritable() { return ++WritableCounter + ++ZeroedCounter; }
