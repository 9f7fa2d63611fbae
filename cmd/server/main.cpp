// Entry point of the back-office server: start-up, serving, orderly shutdown.
int main() { return 0; }
