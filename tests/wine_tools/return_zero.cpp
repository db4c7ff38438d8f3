// The start-up benchmark's floor: a process that only starts and returns 0, built as Quorbit.exe is.
int main()
{
    return 0;
}
