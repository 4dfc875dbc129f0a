// Names of the events the pages exchange with each other and with the backend.

/** Dialog navigation requests between dialogs and the bar. */
export const DIALOG_NAV_EVENT = "quillorin-dialog-nav";
/** Actions a dialog asks the bar to run. */
export const DIALOG_ACTION_EVENT = "quillorin-dialog-action";
/** A tool dialog's attachment to the bar changed. */
export const DIALOG_ATTACHMENT_EVENT = "quillorin-dialog-attachment";
/** Sent by the backend to a tool window with its docked place. */
export const DIALOG_DOCKED_EVENT = "quillorin-dialog-docked";
/** A tool dialog left its dock. */
export const DIALOG_UNDOCK_EVENT = "quillorin-dialog-undock";
/** A dialog saved settings. */
export const SETTINGS_DIALOG_SAVED_EVENT = "settings-dialog-saved";
/** A dialog closed. */
export const SETTINGS_DIALOG_CLOSED_EVENT = "settings-dialog-closed";
