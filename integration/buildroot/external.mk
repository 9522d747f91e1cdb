include $(sort $(wildcard $(BR2_EXTERNAL_TOLVIK_PATH)/package/*/*.mk))
