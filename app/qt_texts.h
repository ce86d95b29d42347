// Qt's own texts (the standard buttons of every message box and dialog, the file, colour and font
// dialogs) in the station's language: a translator that answers them from the string tables in
// the calling thread's language, so a question in the Chinese window has Chinese buttons. Texts
// it does not know stay as Qt has them. GUI thread.
#pragma once

#include <QString>

namespace kestrum {

// Installs the translator into the application once; later calls do nothing.
void InstallQtTexts();

// What the translator answers for one of Qt's texts in the current language; empty when it has
// no entry for it.
QString QtText(const char* context, const char* source, const char* disambiguation = nullptr);

}  // namespace kestrum
