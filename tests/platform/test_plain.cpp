// A library without resources that depends on one with resources.
extern "C" int ResModuleAnswer();

extern "C" __attribute__((visibility("default"))) int PlainModuleAnswer() { return ResModuleAnswer() + 1; }
