// The pages' templates: lit-html, re-exported so that views import it from one place.
//
// The path climbs out of ui/: from the repository (page tests) it reaches the installed package,
// and on the app's scheme, where ui/ is the root, ".." stops at the root and reaches the copy
// the build puts at /node_modules/lit-html/. Styling stays with classes and the CSSOM: the
// pages' policy blocks style attributes, which lit-html's style directive would write.

export { html, nothing, render, svg } from "../../node_modules/lit-html/lit-html.js";
export { live } from "../../node_modules/lit-html/directives/live.js";
export { ref, createRef } from "../../node_modules/lit-html/directives/ref.js";
export { repeat } from "../../node_modules/lit-html/directives/repeat.js";
export { classMap } from "../../node_modules/lit-html/directives/class-map.js";
