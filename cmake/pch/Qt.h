// The desktop shell's shared headers: the tree's own set and the Qt widgets it uses.
#include <QApplication>
#include <QWidget>

#include "Core.h"
