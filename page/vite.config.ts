import { defineConfig } from "vitest/config";

// One script and one style sheet with content-hashed names under /assets/,
// which the host build embeds. The version and the default service address
// come from the host build, so page and host always agree.
export default defineConfig({
  base: "/",
  define: {
    __APP_VERSION__: JSON.stringify(process.env.TARUSS_VERSION ?? "0.2.1"),
    __DEFAULT_API_BASE_URL__: JSON.stringify(
      process.env.TARUSS_API_BASE_URL ?? "https://taruss.hu/app/timer/api",
    ),
  },
  build: {
    target: "es2022",
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["tests/unit/**/*.test.ts"],
  },
});
