// Linked with one whole layer archive and only the layers below it: an
// undefined reference here means the layer calls upwards.
int main() { return 0; }
