// Writes one fatal message through the file log, in the directory given.
#include "Logger/Logger.h"

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    QT_LOG::logInit(QString::fromLocal8Bit(argv[1]), 0);
    qFatal("fatal line");
    return 0; // not reached: a fatal message aborts
}
