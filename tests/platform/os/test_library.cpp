// The shared library the Library tests load: two functions with C names.
extern "C" {
__attribute__((visibility("default"))) int solmira_os_test_add(int a, int b) { return a + b; }
__attribute__((visibility("default"))) const char* solmira_os_test_name() { return "test library"; }
}
