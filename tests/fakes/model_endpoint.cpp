// Placeholder until the scripted model endpoint exists.
int main() { return 1; }
