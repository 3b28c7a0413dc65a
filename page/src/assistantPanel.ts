// Placeholder with the agreed exports; the assistant panel replaces it.
export const assistantScheduler = {
  view: { available: false, busy: "", error: "", offline: false, lastText: "", lastAt: 0 },
  async tick(): Promise<void> {},
  async verify(): Promise<void> {},
  async info(): Promise<void> {},
  async fix(_step: string): Promise<void> {},
  async off(): Promise<void> {},
  reset(): void {},
};

export function renderAssistantPanel(): void {}
export async function onTokenApplied(): Promise<void> {}
export async function toggleAssistant(): Promise<void> {}
export async function runAssistantAction(action: () => Promise<unknown>): Promise<void> {
  await action();
}
export async function assistantTimerBody(): Promise<void> {}
export async function cancelAssistantStep(): Promise<void> {}
