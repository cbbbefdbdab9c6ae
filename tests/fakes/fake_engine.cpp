// Placeholder until the scripted fake engine exists.
int main() { return 1; }
