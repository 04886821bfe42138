// A 64-bit division, which IA-32 compilers turn into a call to a runtime
// helper: neither link has one, and each must say so.
extern "C" unsigned long long DivideWide(unsigned long long dividend, unsigned long long divisor) {
  return dividend / divisor;
}
