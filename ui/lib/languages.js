// The language table shared by the floating bar and the dialogs.

/** The automatic entry. */
export const AUTO_LANGUAGE = Object.freeze({ code: "auto", name: "Auto-detect" });

/** The common list. */
export const COMMON_LANGUAGES = Object.freeze([
  { code: "en", name: "English" },
  { code: "es", name: "Spanish" },
  { code: "fr", name: "French" },
  { code: "de", name: "German" },
  { code: "pt", name: "Portuguese" },
  { code: "it", name: "Italian" },
  { code: "nl", name: "Dutch" },
  { code: "ja", name: "Japanese" },
  { code: "zh", name: "Chinese (Simplified)" },
  { code: "ko", name: "Korean" },
  { code: "hi", name: "Hindi" },
  { code: "ru", name: "Russian" },
].map(Object.freeze));

/** The region groups, in order. */
export const LANGUAGE_GROUPS = Object.freeze([
  {
    name: "Europe",
    languages: [
      { code: "hy", name: "Armenian" },
      { code: "be", name: "Belarusian" },
      { code: "bs", name: "Bosnian" },
      { code: "bg", name: "Bulgarian" },
      { code: "ca", name: "Catalan" },
      { code: "hr", name: "Croatian" },
      { code: "cs", name: "Czech" },
      { code: "da", name: "Danish" },
      { code: "et", name: "Estonian" },
      { code: "fi", name: "Finnish" },
      { code: "gl", name: "Galician" },
      { code: "ka", name: "Georgian" },
      { code: "el", name: "Greek" },
      { code: "hu", name: "Hungarian" },
      { code: "lv", name: "Latvian" },
      { code: "lt", name: "Lithuanian" },
      { code: "mk", name: "Macedonian" },
      { code: "no", name: "Norwegian" },
      { code: "pl", name: "Polish" },
      { code: "ro", name: "Romanian" },
      { code: "sr", name: "Serbian" },
      { code: "sk", name: "Slovak" },
      { code: "sl", name: "Slovenian" },
      { code: "sv", name: "Swedish" },
      { code: "uk", name: "Ukrainian" },
    ],
  },
  {
    name: "Asia-Pacific",
    languages: [
      { code: "as", name: "Assamese" },
      { code: "bn", name: "Bengali" },
      { code: "zh-HK", name: "Chinese (Cantonese)" },
      { code: "zh-TW", name: "Chinese (Traditional)" },
      { code: "gu", name: "Gujarati" },
      { code: "id", name: "Indonesian" },
      { code: "kn", name: "Kannada" },
      { code: "kk", name: "Kazakh" },
      { code: "ms", name: "Malay" },
      { code: "mr", name: "Marathi" },
      { code: "mn", name: "Mongolian" },
      { code: "ne", name: "Nepali" },
      { code: "pa", name: "Punjabi" },
      { code: "tl", name: "Tagalog" },
      { code: "ta", name: "Tamil" },
      { code: "te", name: "Telugu" },
      { code: "th", name: "Thai" },
      { code: "ur", name: "Urdu" },
      { code: "vi", name: "Vietnamese" },
    ],
  },
  {
    name: "Middle East & Africa",
    languages: [
      { code: "af", name: "Afrikaans" },
      { code: "ar", name: "Arabic" },
      { code: "he", name: "Hebrew" },
      { code: "ps", name: "Pashto" },
      { code: "fa", name: "Persian" },
      { code: "tr", name: "Turkish" },
      { code: "xh", name: "Xhosa" },
      { code: "zu", name: "Zulu" },
    ],
  },
].map((group) => Object.freeze({ name: group.name, languages: Object.freeze(group.languages.map(Object.freeze)) })));

/** The full table: the automatic entry, the common list, then each region group (65 entries). */
export const ALL_LANGUAGES = Object.freeze([
  AUTO_LANGUAGE,
  ...COMMON_LANGUAGES,
  ...LANGUAGE_GROUPS.flatMap((group) => group.languages),
]);

/** The output table: the full table without the automatic entry (64 entries). */
export const OUTPUT_LANGUAGES = Object.freeze(ALL_LANGUAGES.filter((entry) => entry.code !== AUTO_LANGUAGE.code));

const NAMES = new Map(ALL_LANGUAGES.map((entry) => [entry.code, entry.name]));

/** The display name of a code: its entry's name, or the code itself when no entry has it. */
export function languageName(code) {
  return NAMES.has(code) ? NAMES.get(code) : code;
}
