// The desktop shell's shared headers: the tree's own set and the Qt widgets it uses.
#include "Core.h"

#include <QApplication>
#include <QWidget>
