import { invoke } from "./host";

// How long keyboard and mouse have been left alone, in milliseconds, as the
// host tells it; null when there is no host, no idle source or no usable answer.
export async function hostIdleMs(): Promise<number | null> {
  try {
    const idle = Number(await invoke("get_idle_time"));
    return Number.isFinite(idle) && idle >= 0 ? idle : null;
  } catch {
    return null;
  }
}
