// The plug-in's section of the receiver's settings file.
#pragma once

constexpr const char* kSettingsSection = "Orbicast";
constexpr const char* kSettingsFileName = "Settings.ini";

// Reads every key into the settings fields; missing keys take their defaults.
void loadSettings();
// Writes every settings field back, each write reaching the file at once.
void saveSettings();
