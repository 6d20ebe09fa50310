/* A module with one function, so that it is a real library beside its resources. */
__attribute__((visibility("default"))) int ResFixtureMark(void) { return 7; }
