"""Native data-service modules (calendar, basic), installed here separately."""
