// Placeholder with the agreed exports; the update flow replaces it.
export async function checkForUpdate(_atStart: boolean): Promise<void> {}
export async function installUpdate(): Promise<void> {}
