#include <cstdio>
int main() { std::puts("kiv node 1.3.0 (p2p=kiv-p2p/1.2 tls=X25519MLKEM768 sig=ML-DSA-65 pow=SHA3-256)"); }
