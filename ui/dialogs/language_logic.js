// The language dialog's state and behaviour, without the DOM: the list it shows (search results,
// the common view or the region groups) and the choice, stored by a merge into a fresh load.

import { computed, signal } from "../lib/reactive.js";
import { ALL_LANGUAGES, AUTO_LANGUAGE, COMMON_LANGUAGES, LANGUAGE_GROUPS, OUTPUT_LANGUAGES } from "../lib/languages.js";
import { loadAppConfig, readAppConfig, saveSettings } from "../lib/config_fields.js";

/**
 * What the list shows for `mode`, `search` and the more-languages flag:
 *   {kind: "results", entries} | {kind: "more", groups} | {kind: "common", auto, entries}
 */
export function languageView(mode, search, more) {
  const q = search.trim().toLowerCase();
  if (q) {
    const table = mode === "output" ? OUTPUT_LANGUAGES : ALL_LANGUAGES;
    return { kind: "results", entries: table.filter((e) => e.name.toLowerCase().includes(q) || e.code.toLowerCase().includes(q)) };
  }
  if (more) return { kind: "more", groups: LANGUAGE_GROUPS };
  return { kind: "common", auto: mode === "output" ? null : AUTO_LANGUAGE, entries: COMMON_LANGUAGES };
}

/** deps: invoke, emit, mode, close() (the shell's close sequence) */
export function createLanguageDialog(deps) {
  const { invoke, emit } = deps;
  const mode = deps.mode === "output" ? "output" : "input";
  const s = {
    input: signal("en"),
    output: signal("en"),
    search: signal(""),
    more: signal(false),
    loading: signal(true),
  };
  let record = null;
  let choosing = false;
  const view = computed(() => languageView(mode, s.search.get(), s.more.get()));

  async function open() {
    record = readAppConfig(await loadAppConfig(invoke));
    s.input.set(record.language);
    s.output.set(record.output_language);
    s.loading.set(false);
  }

  async function choose(code) {
    if (!record || choosing) return;
    choosing = true;
    try {
      (mode === "output" ? s.output : s.input).set(code);
      const field = mode === "output" ? { output_language: code } : { language: code };
      record = await saveSettings(invoke, emit, "language", field, (saved) => ({ input: saved.language, output: saved.output_language }));
      await deps.close();
    } catch {
      // stays open; a further click tries again
    } finally {
      choosing = false;
    }
  }

  return {
    mode,
    state: s,
    view,
    open,
    choose,
    /** Whether `code` is the current language of the mode. */
    isActive: (code) => code === (mode === "output" ? s.output.get() : s.input.get()),
    setSearch: (text) => s.search.set(text),
    setMore: (value) => s.more.set(value),
  };
}
