// Starts the page. A file of its own: the pages' policy runs no inline script.
import { start } from "./main.js";

start(document.getElementById("app"));
