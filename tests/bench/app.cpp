// The application object the dialog loads its icons through, as the programs have it.
#include "app/quintara.h"

CQuintaraApp theApp;
