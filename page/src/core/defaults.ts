// The settings record as the page holds it, and its defaults. Kept apart from
// settings.ts so the page state can be created without pulling in the panel code.

export const APP_VERSION: string = __APP_VERSION__;
export const DEFAULT_API_BASE_URL: string = __DEFAULT_API_BASE_URL__;

export interface DesktopSettings {
  api_base_url: string;
  token: string | null;
  device_uuid: string | null;
  device_name: string;
  always_on_top: boolean;
  autostart: boolean;
  agent_enabled: boolean;
  // Fields written by a newer or older program are carried along unchanged.
  [other: string]: unknown;
}

export function defaultDeviceName(): string {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  if (agent.includes("Mac")) return "Mac kliens";
  if (agent.includes("Linux")) return "Linux kliens";
  return "Windows kliens";
}

export function defaultSettings(): DesktopSettings {
  return {
    api_base_url: DEFAULT_API_BASE_URL,
    token: null,
    device_uuid: null,
    device_name: defaultDeviceName(),
    always_on_top: true,
    autostart: true,
    agent_enabled: false,
  };
}
