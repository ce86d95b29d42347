// Qt's own texts (the standard buttons of every message box, the file, colour and font dialogs,
// the context menu of every text field, file types and dates) in the station's language: Qt's
// translation of the language, loaded from Qt's translations folder, and a short table of the
// station's own for the few texts Qt's translation leaves out. GUI thread.
#pragma once

#include <QString>
#include <cstdint>

namespace kestrum {

// Puts Qt's texts into the language (1033 English, 2052 Simplified Chinese): installs or removes
// Qt's translation, sets the default locale (dates, sizes and file types follow it) and installs
// the station's table once. Qt retranslates the widgets it owns; a missing translation is said
// once on standard error, and Qt's texts stay English.
void UseQtTexts(uint16_t language);

// The file Qt's translation of a language is read from; empty for English, which needs none.
QString QtTranslationFile(uint16_t language);

// What the application's translators answer for one of Qt's texts: the text in the current
// language.
QString QtText(const char* context, const char* source, const char* disambiguation = nullptr);

}  // namespace kestrum
