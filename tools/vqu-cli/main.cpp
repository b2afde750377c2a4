#include <cstdio>

int main() {
    std::fputs("vqu-cli 0.1.0\n", stdout);
    return 0;
}
